#include "foundation/crash_report.h"
#include "taphelper/tap_helper.h"

int main(int argc, char** argv) {
    InstallCrashHandler();
    return taphelper::RunTapHelper(argc, argv);
}
