// ombrix-agent: the companion program that agent CLIs start.
#include <string>
#include <vector>

#include "companion/command_line.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return ombrix::companion::run(argc > 0 ? argv[0] : "ombrix-agent", arguments);
}
