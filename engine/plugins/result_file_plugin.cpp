#include "plugins/result_file_plugin.h"

int ResultFilePlugin::write(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                            const std::vector<std::string>&) {
    return 0;
}

int ResultFilePlugin::write(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                            pwr::HXBuffer&) {
    return 0;
}
