// Internals of the option parser: the state a parse keeps (reset when a
// parse with a command word starts) and the helpers the handlers share.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kap_options.h"

namespace kap_parser {

constexpr unsigned int c_ok = 0;
constexpr unsigned int c_noMemory = 26;
constexpr unsigned int c_badCommand = 40;
constexpr unsigned int c_badOption = 41;
constexpr size_t c_maxFileTokens = 8192;
constexpr size_t c_maxOptionsFileBytes = 1u << 20;

// Options that warn when given twice in one parse.
enum Repeated : size_t {
    RepDuration, RepDelay, RepApplication, RepNonBlocking,  // run options
    RepCpuMask = 4, RepOutput, RepUserMode, RepOsMode, RepStartPaused, RepPid, RepTid, RepNoBind, RepVerbose,
    RepContinuous, RepTargetIp, RepTargetPort, RepTargetOsid, RepApcGroups, RepLbr, RepLbrFilter,
    RepIpt, RepPState, RepAtype, RepSam, RepPerfScript, RepCount
};

struct State {
    std::string param;
    std::string token;
    std::string paramSTCHAR;
    bool optionsFromFile = false;
    std::string optionsFileName;
    std::bitset<RepCount> repeated;
    // The parse was refused for its output file, and has said so.
    bool outputRefused = false;

    void reset() { *this = State{}; }
};

State& state();

// Position convention of the handlers: pos is the option's index; a handler
// that takes arguments leaves pos on the last element it took.
struct Args {
    uint32_t count;
    char** vector;
    bool has(uint32_t i) const { return i < count && vector[i] != nullptr; }
    const char* at(uint32_t i) const { return vector[i]; }
};

// malloc'd copy (owned by the options record); nullptr when out of memory.
char* copyText(const std::string& text);
// Replaces an owned text; false when out of memory.
bool setText(char*& field, const std::string& text);
void freeText(char*& field);
void freeTextArray(char**& array, uint32_t count);
// Replaces an owned null-terminated array of copies; false when out of memory.
bool setTextList(char**& field, const std::vector<std::string>& texts);
// Frees an owned null-terminated array of texts.
void freeTextList(char**& field);
// Frees an event list up to its entry without a name, whatever its count says.
void freeEventList(KAP_EVENT_ENTRY*& events);

std::string lower(const std::string& text);
bool dash(const char* text);
// Removes every quote character (keepInner false) or only those at the ends.
std::string removeQuotes(const std::string& text, bool keepInner);
std::vector<std::string> split(const std::string& text, char separator, bool skipEmpty);
// Joins the elements after pos up to the next one beginning with '-'.
std::string takeList(uint32_t& pos, const Args& args, bool cleanEach);
// Leading decimal digits; false when there are none. Values above max give max + 1.
bool leadingNumber(const char* text, uint64_t max, uint64_t& value);
// Whole text decimal digits only.
bool allDigits(const std::string& text);

void line(std::FILE* stream, const std::string& text);  // text, a line feed, flush
void print(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Handlers of the event, PEBS, LBR and processor-trace options.
unsigned int eventConfig(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int eventMultiplexing(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int uncoreMultiplexing(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int multiRun(__dlsa_sampling_params& p);
unsigned int experimentalOptions(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int eventBasedCounting(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int adaptivePebs(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int multiPebs(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int lbr(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int lbrFilter(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int iptConfig(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int pState(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int atype(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int sampleAfterMultiplier(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int perfScript(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int addAtypes(const std::string& text, __dlsa_sampling_params& p);
unsigned int eventListArguments(const Args& args, __dlsa_sampling_params& p);
unsigned int atypelistArguments(const Args& args, __dlsa_sampling_params& p);

// Handlers of the run options, targets, ID lists and the options file.
unsigned int duration(uint32_t& pos, const Args& args, __RUN_OPTIONS& run);
unsigned int samplingDelay(uint32_t& pos, const Args& args, __RUN_OPTIONS& run);
unsigned int nonBlocking(__RUN_OPTIONS& run);
unsigned int cpuMask(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int outputFile(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int collectionMode(uint32_t mode, __dlsa_sampling_params& p);
unsigned int startPaused(__dlsa_sampling_params& p);
unsigned int application(uint32_t& pos, const Args& args, char** app, char** appArgs);
unsigned int pidList(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int tidList(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int parseIdList(const std::string& text, uint32_t** list, uint32_t* count, const char* name);
unsigned int noBind(__dlsa_sampling_params& p);
unsigned int verbose(__dlsa_sampling_params& p);
unsigned int optionsFromFile(uint32_t& pos, const Args& args);
unsigned int continuousProfiling(__dlsa_sampling_params& p);
unsigned int targetIp(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int targetPort(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int targetOsid(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int platformType(uint32_t& pos, const Args& args, __dlsa_sampling_params& p);
unsigned int readOptionsFile(std::vector<std::string>& tokens);
// Splits options-file text into tokens (exposed for the fuzz target).
unsigned int tokenizeOptions(const std::string& text, std::vector<std::string>& tokens);

unsigned int markerInfo(const Args& args, __OPTIONS& options);
unsigned int platformList(const Args& args);
unsigned int helpDetail(const Args& args, __dlsa_sampling_params& p);
unsigned int versionArguments(const Args& args, __dlsa_sampling_params& p);
unsigned int dbVersionArguments(const Args& args, __dlsa_sampling_params& p);
unsigned int pmuTypes(const Args& args, __dlsa_sampling_params& p);

}  // namespace kap_parser
