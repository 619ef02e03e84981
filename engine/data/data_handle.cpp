/*
 * Copies a description's texts into the handle, so the description need not outlive it, and sends
 * lookups by id to the shared registry.
 */
#include "data/data_handle.h"

#include "data/description.h"
#include "data/id_manager.h"

namespace pwr {

DataHandle::DataHandle(const Description& description, DataHandleType type)
    : m_name(description.getName()),
      m_fieldName(description.getFieldName()),
      m_shortName(description.getShortName()),
      m_description(description.getDescription()),
      m_header(description.getHeader()),
      m_handleType(type) {}

int DataHandle::get(unsigned long id, const DataHandle*& out) { return IdManager::instance().get(id, out); }

}  // namespace pwr
