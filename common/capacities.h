// Every capacity of both programs, in one place. A value or path past its capacity is either
// cut (kept up to capacity - 1 bytes, as a buffer of that many bytes would hold it, and used
// so) or refused (not used at all: not read, not sent, not taken). Each entry says which.
#pragma once

#include <cstddef>

// Request parameters (both programs): cut.
inline constexpr std::size_t k_id_param_capacity = 256;        // session-slots id / session: cut
inline constexpr std::size_t k_password_param_capacity = 128;  // session-slots pwd: cut
inline constexpr std::size_t k_id_capacity = 256;              // node-metrics id / session: cut
inline constexpr std::size_t k_node_capacity = 256;            // node-metrics node: cut
inline constexpr std::size_t k_pwd_capacity = 256;             // node-metrics pwd: cut
inline constexpr std::size_t k_url_capacity = 600;             // node-metrics url: cut
inline constexpr std::size_t k_fresh_capacity = 8;             // node-metrics fresh: cut
// A QUERY_STRING at least this long may be one the server cut; the URI's query then extends it.
inline constexpr std::size_t k_cut_query_length = 1000;

// A child's standard input (secrets for curl): refused past this many bytes.
inline constexpr std::size_t k_max_child_input_bytes = 64 * 1024;

// session-slots.
inline constexpr std::size_t k_max_id_length = 120;                 // longer session ids: refused (400)
inline constexpr std::size_t k_permissions_capacity = 1024;         // X-User-Permissions: cut
inline constexpr std::size_t k_max_slots_bytes = 16u << 20;         // larger slots.json: refused (not sent)
inline constexpr std::size_t k_path_capacity = 1024;                // paths: cut, at most 1023 bytes
inline constexpr std::size_t k_name_capacity = 256;                 // session names: cut, at most 255 bytes
inline constexpr std::size_t k_slots_path_capacity = 2048;          // <dir>/<name>/slots.json: cut
inline constexpr std::size_t k_path_list_capacity = 4096;           // code-base and base lists: cut
inline constexpr std::size_t k_sessions_dirs_capacity = 8192;       // KAELIX_SESSIONS_DIRS: cut
inline constexpr std::size_t k_field_pattern_capacity = 128;        // a JSON field's search pattern: cut
inline constexpr std::size_t k_max_session_roots = 4000;            // roots past this many: refused
inline constexpr std::size_t k_max_meta_size = 256 * 1024;          // larger meta.json: refused (not read)
inline constexpr std::size_t k_meta_allowance = 64u << 20;          // meta.json read by one locate: past it, not found
inline constexpr std::size_t k_pointer_path_capacity = 2048;        // pointer file paths: cut
inline constexpr std::size_t k_pointer_line_capacity = 1024;        // pointer file lines: cut
inline constexpr std::size_t k_job_dir_capacity = 1536;             // pipeline job folders: cut
inline constexpr std::size_t k_job_child_capacity = 2048;           // a job folder's children: cut
inline constexpr std::size_t k_job_child_sessions_capacity = 2200;  // their .kaelix/sessions: cut
inline constexpr std::size_t k_cache_file_capacity = 1200;          // bot cache file paths: cut
inline constexpr std::size_t k_cache_temp_capacity = 1300;          // their temporary files: cut
inline constexpr std::size_t k_tool_path_capacity = 512;            // kaelix-tmux and kaelix-config paths: cut
inline constexpr std::size_t k_config_key_capacity = 64;            // kaelix-config keys: cut
inline constexpr std::size_t k_config_value_capacity = 1024;        // kaelix-config answers: cut
inline constexpr std::size_t k_config_command_capacity = 1280;      // kaelix-config command texts: cut
inline constexpr std::size_t k_registry_worktree_capacity = 512;    // registry worktrees: cut
// The registry tool's answer, its terminator included: a longer one is refused (yields nothing).
inline constexpr std::size_t k_registry_output_capacity = 4194304;

// node-metrics.
inline constexpr std::size_t k_base_url_capacity = 1024;        // a node's base URL: cut
inline constexpr std::size_t k_hostbook_path_capacity = 512;    // HOSTBOOK_BIN: cut
inline constexpr std::size_t k_hostbook_list_capacity = 16384;  // hostbook list answers: cut
inline constexpr std::size_t k_hostbook_get_capacity = 8192;    // hostbook get answers: cut
inline constexpr std::size_t k_server_url_capacity = 1024;      // a hostbook server URL: cut
inline constexpr std::size_t k_token_capacity = 8192;           // the caller's bearer token: cut
inline constexpr std::size_t k_ref_capacity = 512;              // node references: longer ones refused
inline constexpr std::size_t k_dir_entry_path_capacity = 1024;  // node folder entries: cut
inline constexpr std::size_t k_node_name_path_capacity = 2048;  // <folder>/<node>.json: cut
inline constexpr std::size_t k_max_node_file_size = 1048576;    // larger node files: refused (not read)
// Merged node list: files that would make it longer are refused (skipped).
inline constexpr std::size_t k_max_node_list_size = 16u << 20;
inline constexpr std::size_t k_mesh_answer_capacity = 4194304;  // the hub's node list: longer refused
inline constexpr std::size_t k_max_relayed_body = 64u << 20;    // larger node bodies: refused (502)
inline constexpr std::size_t k_max_port_digits = 5;             // longer ports: refused
