/*
 * Passes the command line to the window program and returns its exit status.
 */
#include "app/window.hpp"

int main(int argc, char** argv) { return sorvanel::desktop::lib::run_window_program(argc, argv); }
