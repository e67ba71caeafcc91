// The program's executable: everything lives in the host library.

#include "host/application.h"

int main(int argc, char** argv) { return pelmar::runPelmarCompanion(argc, argv); }
