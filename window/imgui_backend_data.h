#pragma once
// Back-end state kept per ImGui context: Dear ImGui's own GLFW and GL back
// ends already use the IO's user-data slots.
#include <imgui.h>

#include <unordered_map>

template <class Data>
class PerImGuiContext {
public:
    // The current context's data; null without a context or data.
    Data* current() {
        ImGuiContext* ctx = ImGui::GetCurrentContext();
        if (!ctx) return nullptr;
        auto it = all_.find(ctx);
        return it == all_.end() ? nullptr : &it->second;
    }
    bool has(ImGuiContext* ctx) const { return all_.count(ctx) != 0; }
    void set(ImGuiContext* ctx, Data data) { all_.insert_or_assign(ctx, std::move(data)); }
    void erase(ImGuiContext* ctx) { all_.erase(ctx); }

private:
    std::unordered_map<ImGuiContext*, Data> all_;
};
