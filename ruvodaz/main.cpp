/*
 * Passes the program's arguments to RuvodazMain and returns its result.
 */
#include "MainWindow.h"

int main(int argc, char** argv)
{
    return RuvodazMain(argc, argv);
}
