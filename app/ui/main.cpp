/*
 * Passes the arguments to ScrivletMacApp::main and returns its result as the exit status.
 */
#include "app/ui/ScrivletMacApp.h"

int main(int argc, char** argv) { return scrivlet::ui::ScrivletMacApp::main(argc, argv); }
