// The request kinds and status results of quillstore, shared by the daemon and quillctl.
//
// A request is a 12-byte header in host byte order (u16 command, u16 length, u32 flags, i32 result)
// followed by length payload bytes, a NUL-terminated text. get, dump and stats are answered by a
// text and one NUL; every other request by a 12-byte status reply whose result field holds a
// Status. One request per connection: the daemon closes the connection after its reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

constexpr size_t kHeaderSize = 12;

enum Request : uint16_t {
  kRequestGet = 1,  // payload: path; reply: value text + NUL
  kRequestSet = 2,  // payload: "path value" (the value may be empty or hold spaces)
  kRequestDel = 3,  // payload: path
  // payload: path; reply: the subtree listing (Tree::dump) + NUL, cut at kMaxDumpBytes
  kRequestDump = 10,
  // payload: any text (quillctl sends the empty one); reply: the requests served since the daemon
  // started, "requests R get G set S del D dump U" + NUL, R being the sum of the four. A stats
  // request is not counted, so reading the figures does not change them.
  kRequestStats = 11
};

// The longest listing a dump reply carries: a larger subtree is cut after its last whole line that
// fits, and a line starting "... (cut:" says so (Tree::dump). The daemon never builds more.
constexpr size_t kMaxDumpBytes = size_t{1} << 20;

// Result words of status replies. 1 to 3 are the tree's own refusals (TreeStatus).
enum Status : int32_t {
  kStatusOk = 0,
  kStatusBadPath = 1,
  kStatusFull = 2,
  kStatusTooLong = 3,
  kStatusBadRequest = 4,      // the payload is not one NUL-terminated text of the stated length
  kStatusUnknownRequest = 5,  // a request kind this daemon does not serve
};

inline const char* status_text(int32_t status) {
  switch (status) {
    case kStatusOk:
      return "ok";
    case kStatusBadPath:
      return "bad path";
    case kStatusFull:
      return "tree full";
    case kStatusTooLong:
      return "value too long";
    case kStatusBadRequest:
      return "malformed request";
    case kStatusUnknownRequest:
      return "unknown request";
    default:
      return "unknown status";
  }
}

}  // namespace quill
