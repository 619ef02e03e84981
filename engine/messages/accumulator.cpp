/*
 * Gives each accumulator the writer stream and the report layouts it works with, and gathers the
 * configured notes of a table.
 */
#include "messages/accumulator.h"

#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "writer/text_notes.h"

namespace pwr {

Accumulator::Accumulator()
    : m_stream(g_pluginEnvironment ? g_pluginEnvironment->writerStream : nullptr),
      m_parser(WriterInterfaceConfigFileParser::instance()) {
    if (m_stream == nullptr) {
        throw "ERROR: Writer stream is not initialized";
    }
}

// The notes object is made even when the table has no note, and the old *notes is overwritten
// without being read.
void setTextInfo(TextNotes** notes, const TableInfo& info) {
    *notes = new TextNotes();
    std::string text;
    if (info.getPreTableNote(text)) {
        (*notes)->addNote(text, TextNotes::BEFORE_TABLE);
    }
    if (info.getPostTableNote(text)) {
        (*notes)->addNote(text, TextNotes::AFTER_TABLE);
    }
}

}  // namespace pwr
