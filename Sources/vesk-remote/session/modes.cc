/*
 * Follows the terminal modes a program sets and reports what runs in its terminal. scan walks the
 * output, collects a control sequence in csi and hands those ending in h, l or u to act, which
 * records the result; restoring_text later turns that record back into sequences. The parser's
 * place is kept in the members, so a sequence split between two calls is still recognised. The
 * report side reads the foreground process from /proc, encodes its folder and command line with
 * put_encoded, and leaves out a report equal to the last one.
 */
#include "vesk-remote/session/modes.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::session {

namespace {

// An entry's position is its index in mode_state, so this table, that array and both loops must
// keep the same 17 entries.
constexpr int kTrackedModes[17] = {1, 7, 12, 25, 47, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1047, 1048, 1049, 2004, 2026};

}  // namespace

// csi holds what came between "ESC [" and the final byte. For "?1049;25" with h, strtol yields
// 1049 and then 25, so entries 14 and 3 become 1; numbers not in the table are passed over. The
// terminator has room, since scan stores at most 31 bytes.
void ModeTracker::act(unsigned char final) {
  csi[csi_length] = 0;
  if ((final == 'h' || final == 'l') && csi_length > 0 && csi[0] == '?') {
    const char* p = csi + 1;
    while (*p) {
      char* end = nullptr;
      long number = std::strtol(p, &end, 10);
      if (end != p) {
        for (int i = 0; i < 17; ++i) {
          if (kTrackedModes[i] == number) mode_state[i] = final == 'h' ? 1 : -1;
        }
        p = end;
      }
      while (*p && *p != ';') ++p;
      if (*p == ';') ++p;
    }
  } else if (final == 'u' && csi_length > 0 && csi[0] == '>') {
    kitty_level = static_cast<int>(std::strtol(csi + 1, nullptr, 10));
  } else if (final == 'u' && csi_length > 0 && csi[0] == '<') {
    kitty_level = -1;
  }
}

void ModeTracker::scan(const unsigned char* bytes, std::size_t count) {
  const unsigned char* end = bytes + count;
  const unsigned char* p = bytes;
  while (p < end) {
    switch (parse_state) {
      case 0: {
        // Plain text up to the next escape.
        while (p < end && *p != 0x1b) ++p;
        if (p == end) return;
        ++p;
        parse_state = 1;
        break;
      }
      case 1: {
        unsigned char byte = *p++;
        if (byte == '[') {
          parse_state = 2;
          csi_length = 0;
        } else if (byte == 'P' || byte == ']' || byte == '^' || byte == '_') {
          parse_state = 3;
        } else {
          parse_state = 0;
        }
        break;
      }
      case 2:
        while (p < end) {
          unsigned char byte = *p++;
          // A byte from 0x40 to 0x7e ends the sequence; "?" is 0x3f and so is still collected.
          if (byte >= 0x40 && byte <= 0x7e) {
            parse_state = 0;
            if (byte == 'h' || byte == 'l' || byte == 'u') act(byte);
            break;
          }
          // Bytes past 31 are dropped, but the sequence still runs on to its final byte.
          if (csi_length < 31) csi[csi_length++] = static_cast<char>(byte);
        }
        break;
      // String contents are skipped up to BEL or ESC and a backslash, so that text inside them is
      // not taken for modes.
      case 3:
        while (p < end && parse_state == 3) {
          unsigned char byte = *p++;
          if (byte == 0x1b) {
            parse_state = 4;
          } else if (byte == 0x07) {
            parse_state = 0;
          }
        }
        break;
      default:
        parse_state = *p++ == '\\' ? 0 : 3;
        break;
    }
  }
}

std::size_t ModeTracker::restoring_text(char* out) const {
  std::size_t length = 0;
  out[0] = 0;
  for (int i = 0; i < 17; ++i) {
    // Modes not seen are left out. One entry takes at most 8 bytes, as ESC [?2004h does, so the 16
    // bytes kept free are enough for it and its terminator.
    if (mode_state[i] == 0 || length + 16 > 511) continue;
    length += static_cast<std::size_t>(
        std::snprintf(out + length, 512 - length, "\x1b[?%d%c", kTrackedModes[i], mode_state[i] > 0 ? 'h' : 'l'));
  }
  if (kitty_level >= 0 && length + 16 <= 511) {
    length += static_cast<std::size_t>(std::snprintf(out + length, 512 - length, "\x1b[>%du", kitty_level));
  }
  return length;
}

std::size_t put_encoded(char* out, std::size_t room, std::size_t position, const unsigned char* bytes,
                        std::size_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    // An encoded byte needs three places and the terminator one; a space, 0x20, becomes "%20".
    // Longer input is cut here.
    if (position + 4 >= room) break;
    unsigned char byte = bytes[i];
    if (byte <= 0x20 || byte == '%' || byte == ';' || byte == 0x7f) {
      out[position++] = '%';
      out[position++] = kHex[byte >> 4];
      out[position++] = kHex[byte & 15];
    } else {
      out[position++] = static_cast<char>(byte);
    }
  }
  if (position < room) out[position] = 0;
  return position;
}

std::size_t read_proc(long id, const char* leaf, char* out, std::size_t capacity) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/%s", id, leaf);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t used = 0;
  while (used < capacity) {
    ssize_t n = read(fd, out + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  return used;
}

long foreground_of(int master, long program) {
  pid_t group = tcgetpgrp(master);
  return group > 0 ? group : program;
}

bool shell_in_front(int master, long program) {
  static const char* const kShells[8] = {"zsh", "bash", "sh", "dash", "fish", "tcsh", "csh", "ksh"};
  char command[1024];
  std::size_t n = read_proc(foreground_of(master, program), "cmdline", command, sizeof command - 1);
  if (n == 0) return false;
  command[n] = 0;  // the first word ends at its NUL
  const char* slash = std::strrchr(command, '/');
  const char* name = slash ? slash + 1 : command;
  // A login shell's name starts with a dash, as in "-bash".
  if (*name == '-') ++name;
  for (const char* shell : kShells) {
    if (std::strcmp(name, shell) == 0) return true;
  }
  return false;
}

std::size_t StateReport::build(const char* tag, int master, long program, bool force) {
  long foreground = foreground_of(master, program);
  char folder[4096];
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/cwd", foreground);
  ssize_t folder_length = readlink(link, folder, sizeof folder - 1);
  if (folder_length < 0) {
    // The foreground process may be gone or unreadable; the program's folder then stands in.
    std::snprintf(link, sizeof link, "/proc/%ld/cwd", program);
    folder_length = readlink(link, folder, sizeof folder - 1);
  }
  if (folder_length < 0) folder_length = 0;
  char command[1024];
  std::size_t command_length = read_proc(foreground, "cmdline", command, 1023);

  put_encoded(encoded_, sizeof encoded_, 0, reinterpret_cast<unsigned char*>(folder),
              static_cast<std::size_t>(folder_length));
  int n = std::snprintf(message_, sizeof message_, "\x1b]6973;n=%s;cwd=%s;fg=%ld;shell=%ld;cmd=", tag, encoded_,
                        foreground, program);
  if (n <= 0 || n > 8191) return 0;
  std::size_t length = put_encoded(message_, 8190, static_cast<std::size_t>(n),
                                   reinterpret_cast<unsigned char*>(command), command_length);
  message_[length++] = 0x07;
  message_[length] = 0;
  if (!force && std::strcmp(message_, last_) == 0) return 0;
  // A forced report is remembered too, so the next unforced one is compared with it.
  std::memcpy(last_, message_, length + 1);
  return length;
}

}  // namespace vesk::session
