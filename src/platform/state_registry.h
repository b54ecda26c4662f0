// One shared instance per type, looked up by type. Used for shell-wide state
// such as the running backend's record.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velto {

class StateRegistry {
public:
    // Registers `state` as the instance of T. Returns false, and keeps the
    // existing instance, when T is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        return m_states.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The registered instance of T, or null before registration.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_get() const {
        std::lock_guard lock(m_mutex);
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace velto
