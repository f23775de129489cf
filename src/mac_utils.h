#pragma once
// Small platform utilities: the message box, text conversion, bundle
// resources, the run-loop pump, the system language and plug-in folders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Posts an informational box (heading + ":\n" + text, titled title) to the
// main queue and returns at once.
void showBoxerMessage(std::string heading, std::string text, std::string title);

bool UTF8toUTF16(const char* source, std::uint16_t* destination, unsigned capacity);

void loadResource(const char* name, const char* type, std::uint8_t*& data, std::size_t& size);
std::vector<std::uint8_t> loadResource(const char* name, const char* type);
const char* getLibPath(const char* name, const char* type);
const char* getExecPath();
void ExecuteCodeInsideRunLoop(void (*callback)(void*), void* userData);
bool IsAppFocused();
std::string get_system_language_mac();
bool pickAndStoreAdobePluginsFolder(std::string& errorText);
bool copyPluginIntoAdobePluginsFolder(std::string& errorText);
void testfn();
