import "./styles.css";
import { installControls } from "./controls";
import { startPage } from "./flows/start-up";
import { createPage } from "./page";
import { initErrorReporting } from "./reporting/reporting";
import { createPageState } from "./state/page-state";

initErrorReporting();

const page = createPage(document, createPageState());
installControls(page);
// The application element stays empty until the start-up's first render.
void startPage(page).catch(() => page.render());
