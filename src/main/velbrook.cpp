/*
 * Program entry: run_shell never returns, so it ends the process itself.
 */
#include "main/run_shell.h"

int main(int argc, char** argv)
{
    quorvane_desktop::run_shell(argc, argv);
}
