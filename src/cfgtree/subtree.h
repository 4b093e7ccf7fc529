// The group's subtree of the config tree, /runtime/corvane, and the accessors of its slave list.
//
//   my_assoc_list/cnt, entry:N/{mac,band,rssi}          written by the helper script
//   slave_list/cnt, entry:k/{mac,ip,port,aging,threshold}
//   slave_list/entry:k/assoc_list/cnt, entry:j/{mac,band,rssi}
//   slave_list/entry:k/better_assoc/cnt, entry:j/{mac,band,rssi}
//   others_assoc/entry:i/{mac,band,rssi,rssi_my,rssi_mybest,aging}
//   better_assoc/cnt, entry:i/{mac,rssi,lookcnt,band}
//
// The station lists are read and written through cfgtree/lists.h; the operations here are the
// slave list's own.
#pragma once

#include "frame/mac.h"

#include <cstdint>
#include <string>

namespace wlk {

constexpr const char* kCorvaneRoot = "/runtime/corvane";
constexpr const char* kSlaveListRoot = "/runtime/corvane/slave_list";
constexpr const char* kSlaveListCnt = "/runtime/corvane/slave_list/cnt";
constexpr const char* kSlaveListPrefix = "/runtime/corvane/slave_list/entry:";
constexpr const char* kOthersAssocRoot = "/runtime/corvane/others_assoc";
constexpr const char* kBetterAssocRoot = "/runtime/corvane/better_assoc";

// A peer as the endpoint knows it: the sender of a MASTER_RESPONSE.
struct PeerInfo {
  MacBytes mac{};
  std::string ip;  // dotted quad
  uint16_t port = 0;
};

// Where slave k is reached, as its entry says: texts exactly as stored.
struct SlaveAddress {
  std::string ip;
  std::string port;
  std::string mac;
};
// Reads entry:k's ip, port and mac; false when any of them is empty.
bool read_slave_address(int k, SlaveAddress* out);

int get_slave_count_init();
int get_slave_count();
int find_entry_by_mac(const std::string& mac, const char* prefix, int* not_found);
void write_slave_entry(int k, const std::string& mac, const std::string& ip, uint16_t port,
                       int32_t aging, const std::string& threshold, const char* prefix);
int save_master_entry(const PeerInfo& peer);
void reset_master_aging();
void set_entry_aging(const char* prefix, int k, int32_t value);
void set_slave_threshold(int k, const std::string& threshold);
// The threshold slave k announced, 0 when absent.
int32_t read_slave_threshold(int k);
void set_slave_assoc_cnt(int k, const std::string& text);
void set_slave_better_cnt(int k, const std::string& text);
void set_slave_assoc_field(int k, int j, const char* field, const std::string& text);
void set_slave_better_field(int k, int j, const char* field, const std::string& text);
void clear_slave_assoc_macs(const char* prefix, int k, int n);
void clear_slave_better_macs(const char* prefix, int k, int n);
void delete_slave_assoc_list(int k, const char* prefix);
void delete_slave_better_assoc(int k, const char* prefix);

}  // namespace wlk
