/*
 * Turns the listening flag, timer count, running flag and locale into every tray label and one
 * status line. It keeps no state, and the caller applies the results.
 */
#include "tray_texts.hpp"

namespace velomar::shell {

TrayTexts tray_texts(bool listening, std::uint64_t timer_count, bool timer_running,
                     std::string_view locale) {
    const bool french = locale == "fr";
    TrayTexts texts;
    texts.start_timer = french ? "Démarrer le timer" : "Start timer";
    // "Pause" reads the same in both languages, so only the resume label depends on the locale.
    texts.pause_timer = timer_running ? "Pause" : (french ? "Reprendre" : "Resume");
    texts.start = french ? "Démarrer l'écoute" : "Start listening";
    texts.stop = french ? "Arrêter l'écoute" : "Stop listening";
    texts.stop_timer = french ? "Arrêter le timer" : "Stop timer";
    texts.show = french ? "Ouvrir Velomar" : "Open Velomar";
    texts.quit = french ? "Quitter Velomar" : "Quit Velomar";

    // Left empty for zero timers; 1 gives "1 timer" and 3 gives "Timers (3)".
    std::string counts;
    if (timer_count == 1) {
        counts = french ? "1 minuteur" : "1 timer";
    } else if (timer_count >= 2) {
        counts = (french ? "Minuteurs (" : "Timers (") + std::to_string(timer_count) + ")";
    }
    const std::string listening_word = french ? "En écoute" : "Listening";
    // For example, listening with 2 timers in English gives "Listening · Timers (2)", while not
    // listening with 0 timers leaves status empty.
    if (listening && !counts.empty()) {
        texts.status = listening_word + " \u00b7 " + counts;
    } else if (listening) {
        texts.status = listening_word;
    } else {
        texts.status = counts;
    }
    return texts;
}

} // namespace velomar::shell
