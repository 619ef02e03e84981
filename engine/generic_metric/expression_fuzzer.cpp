// Fuzz target of the expression language: the input is parsed in syntax-only
// and in full mode, evaluated, walked for dependencies, and used as the SCALE
// rule of an element that may name itself.
#include <cstdint>
#include <string>

#include "data/unique_id.h"
#include "environment/plugin_environment.h"
#include "generic_metric/element.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/symbol_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        generic::setNumberSymbol("x", "3");
        generic::declareSymbol("y");
        generic::msgDepMap()["x"];
        generic::Parser(true).parseProgram(text);
        if (auto tree = generic::Parser(false).parseProgram(text)) {
            double value = 0.0;
            tree->evaluate(value);
            tree->traverse();
            tree->buildDepMap("E", generic::msgDepMap());
        }
        double value = 0.0;
        generic::Parser(false).parse("R", text, &value);
        generic::Element element("E");
        if (element.set("SCALE", text)) {
            element.evaluate(value);
        }
    }
    generic::resetSymbols();
    pwr::UniqueId::destroy();
    return 0;
}
