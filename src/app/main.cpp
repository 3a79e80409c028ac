#include "app/lantrova_app.h"

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
