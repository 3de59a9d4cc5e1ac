/*
 * Reads the OpenGL vendor, renderer and version, and the highest core-profile version the driver
 * can create, with no window, through an EGL surfaceless display. EGL and GL are opened at run
 * time into a table of function pointers kept for the process. ProbeOpenGl holds a process-wide
 * mutex while it loads the table and initialises the display. It then makes a plain context
 * current on a 1x1 pbuffer, tries core contexts from 4.6 down to 3.2, and reads the strings.
 * DisplayGuard undoes the display setup on each return after initialisation. Any failure before a
 * context is current gives nullopt.
 */
#include "env/opengl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/current_machine.h"

namespace env {
namespace {

// EGL and OpenGL are opened through the machine the first time a probe runs rather than linked:
// the probe runs on a worker thread of some runs only, and linking them would load the GL
// dispatch libraries into every process at start.
struct Egl {
  // Each slot has the exact type of the library function it holds, so every call through the table
  // is checked against the EGL and GL headers.
  decltype(&::eglBindAPI) eglBindAPI = nullptr;
  decltype(&::eglChooseConfig) eglChooseConfig = nullptr;
  decltype(&::eglCreateContext) eglCreateContext = nullptr;
  decltype(&::eglCreatePbufferSurface) eglCreatePbufferSurface = nullptr;
  decltype(&::eglDestroyContext) eglDestroyContext = nullptr;
  decltype(&::eglDestroySurface) eglDestroySurface = nullptr;
  decltype(&::eglGetProcAddress) eglGetProcAddress = nullptr;
  decltype(&::eglInitialize) eglInitialize = nullptr;
  decltype(&::eglMakeCurrent) eglMakeCurrent = nullptr;
  decltype(&::eglQueryString) eglQueryString = nullptr;
  decltype(&::eglReleaseThread) eglReleaseThread = nullptr;
  decltype(&::eglTerminate) eglTerminate = nullptr;
  decltype(&::glGetString) glGetString = nullptr;
};

// The loaded tables, kept for the process (a driver must not be unloaded under a display it set
// up); null until a load succeeds. Guarded by ProbeMutex.
const Egl* loaded_egl = nullptr;

const Egl* LoadEgl() {
  // A failed load is not remembered: loaded_egl stays null and the next probe tries again.
  if (loaded_egl != nullptr) return loaded_egl;
  platform::Machine& machine = platform::Current();
  // Both loads share one error variable that is never inspected; only whether each library came
  // back matters.
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::Library> egl_library =
      machine.LoadLibrary("libEGL.so.1", &error, nullptr);
  std::unique_ptr<platform::Library> gl_library =
      machine.LoadLibrary("libOpenGL.so.0", &error, nullptr);
  // If only one library loaded, its unique_ptr unloads it on this return.
  if (!egl_library || !gl_library) return nullptr;
  auto table = std::make_unique<Egl>();
  bool complete = true;
  auto bind = [&complete](const platform::Library& library, auto& slot, const char* name) {
    // The generic lambda serves every slot: it casts the symbol's address to the slot's own
    // pointer type. One missing symbol marks the table incomplete, while the remaining binds still
    // run.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.Symbol(name));
    complete = complete && slot != nullptr;
  };
  bind(*egl_library, table->eglBindAPI, "eglBindAPI");
  bind(*egl_library, table->eglChooseConfig, "eglChooseConfig");
  bind(*egl_library, table->eglCreateContext, "eglCreateContext");
  bind(*egl_library, table->eglCreatePbufferSurface, "eglCreatePbufferSurface");
  bind(*egl_library, table->eglDestroyContext, "eglDestroyContext");
  bind(*egl_library, table->eglDestroySurface, "eglDestroySurface");
  bind(*egl_library, table->eglGetProcAddress, "eglGetProcAddress");
  bind(*egl_library, table->eglInitialize, "eglInitialize");
  bind(*egl_library, table->eglMakeCurrent, "eglMakeCurrent");
  bind(*egl_library, table->eglQueryString, "eglQueryString");
  bind(*egl_library, table->eglReleaseThread, "eglReleaseThread");
  bind(*egl_library, table->eglTerminate, "eglTerminate");
  bind(*gl_library, table->glGetString, "glGetString");
  if (!complete) return nullptr;
  // Releasing the unique_ptrs keeps both libraries loaded for the life of the process. With an
  // incomplete table they are instead unloaded when the function returns.
  egl_library.release();
  gl_library.release();
  loaded_egl = table.release();
  return loaded_egl;
}

std::string GlText(const Egl& egl, GLenum name) {
  const GLubyte* text = egl.glGetString(name);
  // A null result from glGetString becomes empty text.
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

bool HasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  size_t length = std::strlen(name);
  // A hit counts only when it is bounded by the list's start or a space, and by a space or the
  // list's end. Searching "EGL_KHR_create_context" in "EGL_KHR_create_context_no_error
  // EGL_KHR_create_context" rejects the first hit, followed by '_', and accepts the second.
  for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name)) {
    bool starts = at == list || at[-1] == ' ';
    bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

EGLDisplay OpenSurfacelessDisplay(const Egl& egl) {
  // Querying EGL_NO_DISPLAY returns the client extensions, which must include the Mesa surfaceless
  // platform before a display for it can be requested. A null list counts as no extension.
  const char* client_extensions = egl.eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(client_extensions, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      egl.eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return EGL_NO_DISPLAY;
  return get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

struct DisplayGuard {
  const Egl& egl;
  EGLDisplay display;
  ~DisplayGuard() {
    // Unbinding first leaves nothing current on this thread when the display is terminated;
    // eglReleaseThread then drops this thread's EGL state. The guard is built only after
    // eglInitialize succeeds, so a failed initialisation is never terminated.
    egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl.eglTerminate(display);
    egl.eglReleaseThread();
  }
};

// EGL hands every caller the same display for the same platform and device, and initialisation
// is counted per display, not per caller: one thread's eglTerminate pulls the display from under
// another's contexts. So probes take turns.
std::mutex& ProbeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<OpenGlFacts> ProbeOpenGl() {
  // The lock covers the whole probe, including the load, and this is what guards loaded_egl.
  std::lock_guard<std::mutex> lock(ProbeMutex());
  const Egl* loaded = LoadEgl();
  if (loaded == nullptr) return std::nullopt;
  const Egl& egl = *loaded;
  EGLDisplay display = OpenSurfacelessDisplay(egl);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint egl_major = 0, egl_minor = 0;
  if (!egl.eglInitialize(display, &egl_major, &egl_minor)) return std::nullopt;
  DisplayGuard guard{egl, display};
  if (!egl.eglBindAPI(EGL_OPENGL_API)) return std::nullopt;

  // RGBA with 24 colour bits; the depth buffer the Windows probe asks for (32 bits) is rarely
  // offered offscreen, and 24 answers the same question.
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE,
                                      EGL_PBUFFER_BIT,
                                      EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_BIT,
                                      EGL_RED_SIZE,
                                      8,
                                      EGL_GREEN_SIZE,
                                      8,
                                      EGL_BLUE_SIZE,
                                      8,
                                      EGL_DEPTH_SIZE,
                                      24,
                                      EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Only one config is requested; a call that succeeds but finds none still fails the probe.
  if (!egl.eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1) {
    return std::nullopt;
  }
  // The surface exists only so that a context can be made current; nothing is drawn.
  const EGLint pbuffer_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = egl.eglCreatePbufferSurface(display, config, pbuffer_attributes);
  if (surface == EGL_NO_SURFACE) return std::nullopt;

  OpenGlFacts facts;
  bool have_context = false;
  // The context created without attributes is the one made current and read from.
  EGLContext legacy = egl.eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (legacy != EGL_NO_CONTEXT) {
    if (egl.eglMakeCurrent(display, surface, surface, legacy)) {
      have_context = true;
      // Versioned core contexts, highest first (EGL_KHR_create_context stands in for
      // wglCreateContextAttribsARB).
      const char* display_extensions = egl.eglQueryString(display, EGL_EXTENSIONS);
      // With major version 1 the test is minor >= 5, meaning EGL 1.5 or later, or the extension.
      // Example: EGL 1.4 without EGL_KHR_create_context skips the loop and leaves the core version
      // fields untouched.
      if (egl_major > 1 || egl_minor >= 5 ||
          HasExtension(display_extensions, "EGL_KHR_create_context")) {
        static constexpr int kVersions[][2] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2},
                                               {4, 1}, {4, 0}, {3, 3}, {3, 2}};
        for (const auto& [major, minor] : kVersions) {
          const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                       major,
                                       EGL_CONTEXT_MINOR_VERSION,
                                       minor,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                       EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                       EGL_NONE};
          EGLContext core = egl.eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
          // The first version that can be created is the highest offered: if 4.6 fails and 4.5
          // succeeds, 4.5 is recorded. Each test context is destroyed at once without being made
          // current.
          if (core == EGL_NO_CONTEXT) continue;
          facts.core_major = major;
          facts.core_minor = minor;
          egl.eglDestroyContext(display, core);
          break;
        }
      }
      // The legacy context is still current here, because no core context was ever made current.
      facts.vendor = GlText(egl, GL_VENDOR);
      facts.renderer = GlText(egl, GL_RENDERER);
      facts.version = GlText(egl, GL_VERSION);
      egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // The context and the surface are destroyed on every path after the surface is created,
    // including when making the context current failed.
    egl.eglDestroyContext(display, legacy);
  }
  egl.eglDestroySurface(display, surface);
  // have_context is set only after the legacy context became current, so a driver with no usable
  // context gives nullopt rather than empty facts.
  if (!have_context) return std::nullopt;
  return facts;
}

}  // namespace env
