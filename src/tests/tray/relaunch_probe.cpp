// Plays the application for the relaunch test: schedules the relaunch, says so by creating the
// file named by its one argument, lives two seconds more and exits 0.
#include "relaunch.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    auto scheduled = velomar::shell::schedule_app_relaunch();
    if (!scheduled) {
        std::fprintf(stderr, "%s\n", scheduled.error().c_str());
        return 1;
    }
    if (std::FILE* f = std::fopen(argv[1], "w")) {
        std::fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}
