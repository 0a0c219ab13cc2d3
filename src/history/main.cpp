/*
 * Passes the command line to run(), whose result becomes the exit status.
 */
#include "history/run.h"

int main(int argc, char** argv) { return quorvel::history::run(argc, argv); }
