/*
 * Hands the command line to runtime_main and returns its status.
 */
#include "startup.h"

int main(int argc, char** argv) { return runtime_main(argc, argv); }
