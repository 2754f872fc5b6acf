/*
 * Entry point: hands the whole process to velomar::run, which never returns.
 */
#include "run.hpp"

int main() {
    velomar::run();
}
