#pragma once
// The fixed configuration the shell is built from: the product, its one window and
// the security policy of the page.
#include <span>
#include <string>
#include <string_view>

namespace larkostra::shell {

inline constexpr std::string_view product_name = "Larkostra";
inline constexpr std::string_view product_description = "Generate voice and music offline";

// The asset scheme: the page's origin is larkostra://localhost, and its commands
// go to the same origin under /__ipc/ (shell requests under /__shell/).
inline constexpr std::string_view asset_scheme = "larkostra";
inline constexpr std::string_view page_origin = "larkostra://localhost";
inline constexpr std::string_view start_url = "larkostra://localhost/";
inline constexpr std::string_view ipc_prefix = "/__ipc/";
inline constexpr std::string_view shell_prefix = "/__shell/";

struct WindowRecord {
  std::string_view label = "main";
  std::string_view title = product_name;
  int width = 1120, height = 720;
  int min_width = 1020, min_height = 640;
  bool centred = true;
};

inline constexpr WindowRecord main_window{};

// The policy sent with every HTML document: the fixed directives, with the
// inline scripts' hash sources (already quoted) added to default-src, which is
// where scripts fall; style-src is never touched, so inline styles stay allowed.
std::string security_policy(std::span<const std::string_view> script_hashes);

// Defines the page's view of the shell before any page script runs.
std::string document_start_script();

}  // namespace larkostra::shell
