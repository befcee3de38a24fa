#include "app/entry.hpp"

int main(int argc, char** argv) { return sorvanel::desktop::lib::run(argc, argv); }
