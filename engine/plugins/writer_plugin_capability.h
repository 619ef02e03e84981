// The output format a writer plug-in offers: its name, the table classes it
// accepts and the file extension of its output.
#pragma once

#include <set>
#include <string>

#include "plugins/plugin_capability.h"
#include "writer/writer_message.h"

namespace pwr {

class WriterPluginCapability : public PluginCapability {
public:
    WriterPluginCapability(const std::set<TableClass>& tableClasses, const std::string& name,
                           const std::string& description, const std::string& fileExtension, bool continuous)
        : PluginCapability(name, description, continuous), m_tableClasses(tableClasses), m_fileExtension(fileExtension) {}

    const std::set<TableClass>& getTableClasses() const { return m_tableClasses; }
    const std::string& getFileExtension() const { return m_fileExtension; }

private:
    std::set<TableClass> m_tableClasses;
    std::string m_fileExtension;
};

}  // namespace pwr
