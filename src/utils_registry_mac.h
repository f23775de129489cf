#pragma once
// The settings store: one property-list file holding a flat dictionary of
// text values, addressed by (section, name) as the key "section_name".
#include <string>

bool setToReg(std::string section, std::string name, std::string value);
// The two bools are accepted for callers' sake and have no effect.
std::string getFromReg(std::string section, std::string name, std::string defaultValue, bool, bool);
bool updatePlist(const std::string& value, const std::string& key);
bool getFromPlist(const std::string& key, std::string& out);
// The setting's value when the file holds a non-empty one, else fallback.
// Only reads: the fallback is never written back.
std::string settingOr(const std::string& section, const std::string& name, const std::string& fallback);
std::string deleteOldSettings(std::string section, std::string name);

std::string getClipboardText();
std::string GetOSInfo();

// An integer setting bound to its section and name, read once at construction.
class TRegistryParameterInt {
public:
    TRegistryParameterInt(std::string section, std::string name, int defaultValue);
    void Initialize(std::string section, std::string name, int defaultValue);

    bool initialized = false;
    int value = 0;
    int defaultValue = 0;
    std::string section;
    std::string name;
};
