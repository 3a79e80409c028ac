#include "foundation/crash_report.h"
#include "ui/webpage/page_program.h"

int main(int argc, char** argv) {
    InstallCrashHandler();
    return RunPageProgram(argc, argv);
}
