#pragma once

// The OpenGL facts of the default adapter, read from a real context. Windows builds use a hidden
// window and WGL; here the context is offscreen through EGL on Mesa's surfaceless platform, which
// needs no display server.

#include <optional>
#include <string>

namespace env {

struct OpenGlFacts {
  std::string vendor;    // GL_VENDOR of a context without profile
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION, whole
  // The highest core profile of 4.6, 4.5, 4.4, 4.3, 4.2, 4.1, 4.0, 3.3, 3.2 that a context can be
  // created for; absent when none can (or the driver cannot create versioned contexts).
  std::optional<int> core_major;
  std::optional<int> core_minor;
};

// Creates and destroys its contexts within the call; may be called from any thread, and calls
// from several threads take turns (they share the one EGL display). nullopt when no context can be
// created at all.
std::optional<OpenGlFacts> ProbeOpenGl();

}  // namespace env
