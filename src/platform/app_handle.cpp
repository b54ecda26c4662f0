/*
 * Copies of a handle share one Core, so what is stored through one copy is seen through the
 * others. The mutex guards the window map and the exit hook. The restart state is a separate
 * atomic that goes from NotRequested to Requested, and settle_restart ends it at Settled.
 */
#include "platform/app_handle.h"

#include "platform/log.h"

namespace velto {

AppHandle::AppHandle() : m_core(std::make_shared<Core>()) {}

AppHandle::Weak AppHandle::weak() const {
    Weak weak;
    weak.m_core = m_core;
    return weak;
}

std::optional<AppHandle> AppHandle::Weak::lock() const {
    if (auto core = m_core.lock()) return AppHandle(std::move(core));
    return std::nullopt;
}

void AppHandle::add_window(const std::string& label, WindowHandle window) const {
    std::lock_guard lock(m_core->mutex);
    m_core->windows[label] = std::move(window);
}

WindowHandle AppHandle::get_window(const std::string& label) const {
    std::lock_guard lock(m_core->mutex);
    auto found = m_core->windows.find(label);
    return found == m_core->windows.end() ? nullptr : found->second;
}

void AppHandle::request_restart() const {
    Restart before = Restart::NotRequested;
    if (!m_core->restart.compare_exchange_strong(before, Restart::Requested)) {
        if (before == Restart::Settled) {
            log::warning(log::k_platform, "a restart was asked for after the exit had settled");
        }
        return;
    }
    // The hook is copied under the lock and called after it is released, so it may use this handle
    // without deadlocking. With no hook set, the request still stands for settle_restart.
    std::function<void()> hook;
    {
        std::lock_guard lock(m_core->mutex);
        hook = m_core->exit_hook;
    }
    if (hook) hook();
}

bool AppHandle::settle_restart() const {
    return m_core->restart.exchange(Restart::Settled) == Restart::Requested;
}

void AppHandle::set_exit_hook(std::function<void()> hook) const {
    std::lock_guard lock(m_core->mutex);
    m_core->exit_hook = std::move(hook);
}

}  // namespace velto
