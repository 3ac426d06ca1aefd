// A driver bundle's Info.plist, edited as lines of text. The bundle lists its reader models in
// three parallel arrays (ifdVendorID, ifdProductID, ifdFriendlyName); the n-th element of each
// belongs to the same model. Only that layout is edited: one "<key>" line, an "<array>" line,
// one "<string>" element per line, and a "</array>" line. Those lines count only outside
// comments, CDATA sections, processing instructions and the document type declaration: a copy of
// the arrays in a comment is text, and editing it would install nothing.
#pragma once

#include <string>
#include <vector>

#include "ReaderModel.h"

namespace ifdenrol {

class CBundlePlist {
public:
    // Splits the file's content into lines; a last line without a line break is kept.
    explicit CBundlePlist(const std::string& content);

    // True when each of the three keys occurs once outside hidden markup, is followed by an
    // "<array>" line whose elements are single-line strings, and the three arrays have the same
    // length.
    bool HasReaderArrays() const;
    size_t ReaderCount() const;

    // True when some position holds both the vendor id and the product id of the model, compared
    // as numbers (0x72f and 0x072F are the same id).
    bool IsListed(const ReaderModel& model) const;

    // Inserts the model as the first element of the three arrays. Needs HasReaderArrays().
    void Insert(const ReaderModel& model);

    // The text to write: every line followed by "\n".
    std::string Text() const;

private:
    struct Array {
        size_t openLine = 0;          // index of the "<array>" line
        std::vector<size_t> elements; // indices of the element lines, in array order
    };
    enum { kVendor, kProduct, kName, kArrays };

    void Scan();

    std::vector<std::string> m_lines;
    Array m_arrays[kArrays];
    bool m_valid = false;
};

} // namespace ifdenrol
