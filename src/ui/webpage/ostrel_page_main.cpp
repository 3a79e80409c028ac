// The page program's entry point (ostrel-page), apart from Ostrel so that it runs as the desktop user.
#include "foundation/crash_report.h"
#include "ui/webpage/page_program.h"

int main(int argc, char** argv) {
    InstallCrashHandler();
    return RunPageProgram(argc, argv);
}
