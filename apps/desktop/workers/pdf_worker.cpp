// The PDF worker as a program of its own. Every document read starts one, so
// it links only the document reader: the main program's own worker mode
// would map the window's libraries (GTK, WebKitGTK and their dependencies)
// on each start, which costs more than reading a short PDF.

#include "sorvanel/documents/pdf.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return sorvanel::documents::pdf::run_worker(args);
}
