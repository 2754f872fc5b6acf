import "./styles.css";
import { createPage } from "./page";
import { initErrorReporting } from "./reporting/reporting";
import { createPageState } from "./state/page-state";

initErrorReporting();

const page = createPage(document, createPageState());
page.render();
