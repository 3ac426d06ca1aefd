// The installer's steps, apart from main() so that a test build and the fuzzer can reach them.
#pragma once

#include <string>

#include "ReaderModel.h"

namespace ifdenrol {

enum class EditResult {
    kAdded,    // edited holds the new text
    kNoArrays, // the three reader arrays are missing or not in the editable layout
    kListed,   // the vendor and product pair is already listed
    kNotEdited // the edited text did not hold the model at the expected place
};

// Adds the model as the first element of the bundle's three reader arrays in content. The ids
// and the name must have been checked already.
EditResult AddReaderModel(const std::string& content, const ReaderModel& model,
                          std::string& edited);

// The whole program: argv as main() receives it, the exit code as main() returns it.
int Run(int argc, char* argv[]);

} // namespace ifdenrol
