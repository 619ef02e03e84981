// Process entry of qvmon: runs the monitor and turns an escaping exception
// into an "Error:" line and exit code 1.
#include <exception>
#include <iostream>

#include "qvmon_main.h"

int main(int argc, char** argv) {
    try {
        return qvmon::RunQvmon(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "Error: unknown failure\n";
        return 1;
    }
}
