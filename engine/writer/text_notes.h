// Notes printed before (location 0) or after (location 1) a table or a metric container.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pwr {

class TextNotes {
public:
    enum TextLocation : int { BEFORE_TABLE = 0, AFTER_TABLE = 1 };
    using NoteMap = std::map<TextLocation, std::vector<std::string>>;

    // Appends the text at the location; a location of 2 or more warns and is stored too. Returns 0.
    int addNote(const std::string& text, TextLocation location);
    const NoteMap& getNotes() const { return m_notes; }

private:
    NoteMap m_notes;
};

}  // namespace pwr
