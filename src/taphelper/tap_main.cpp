// TAP's entry point.
#include "taphelper/tap_helper.h"

// No crash report: TAP writes no files.
int main(int argc, char** argv) {
    return taphelper::RunTapHelper(argc, argv);
}
