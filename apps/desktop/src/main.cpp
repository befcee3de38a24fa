/*
 * Prints the program's name and version to standard output and exits with success.
 */
#include <cstdio>

int main() {
    std::printf("Sorvanel %s\n", SORVANEL_VERSION);
    return 0;
}
