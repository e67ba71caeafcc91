// The program's executable: the host library runs it, with the dictation services plugged in.

#include "dictation_module.h"
#include "host/application.h"

int main(int argc, char** argv)
{
    pelmar::dictation::DictationModule dictation;
    return pelmar::runPelmarCompanion(argc, argv, dictation.hostModules());
}
