/*
 * A newly constructed message takes the next shared id, while a copy keeps its source's id and
 * parents.
 */
#include "writer/writer_message.h"

namespace pwr {

std::uint32_t g_nextTableId = 1;

WriterMessage::WriterMessage() : m_id(g_nextTableId++) {}

int WriterMessage::addParentMessage(std::uint32_t id) {
    m_parents.insert(id);
    return 0;
}

bool WriterMessage::isChildOf(std::uint32_t id) const { return m_parents.count(id) != 0; }

}  // namespace pwr
