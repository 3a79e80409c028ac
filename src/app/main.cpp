// Ostrel's entry point: the crash handler first, then the application object.
#include "app/lantrova_app.h"
#include "foundation/crash_report.h"

int main(int argc, char** argv) {
    InstallCrashHandler();
    return theApp.Run(argc, argv);
}
