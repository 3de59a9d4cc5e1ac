#include "env/opengl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstring>
#include <mutex>

namespace env {
namespace {

std::string GlText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

bool HasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  size_t length = std::strlen(name);
  for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name)) {
    bool starts = at == list || at[-1] == ' ';
    bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

EGLDisplay OpenSurfacelessDisplay() {
  const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(client_extensions, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return EGL_NO_DISPLAY;
  return get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

struct DisplayGuard {
  EGLDisplay display;
  ~DisplayGuard() {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglTerminate(display);
    eglReleaseThread();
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
  std::lock_guard<std::mutex> lock(ProbeMutex());
  EGLDisplay display = OpenSurfacelessDisplay();
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint egl_major = 0, egl_minor = 0;
  if (!eglInitialize(display, &egl_major, &egl_minor)) return std::nullopt;
  DisplayGuard guard{display};
  if (!eglBindAPI(EGL_OPENGL_API)) return std::nullopt;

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
  if (!eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1) {
    return std::nullopt;
  }
  const EGLint pbuffer_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, pbuffer_attributes);
  if (surface == EGL_NO_SURFACE) return std::nullopt;

  OpenGlFacts facts;
  bool have_context = false;
  EGLContext legacy = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (legacy != EGL_NO_CONTEXT) {
    if (eglMakeCurrent(display, surface, surface, legacy)) {
      have_context = true;
      // Versioned core contexts, highest first (EGL_KHR_create_context stands in for
      // wglCreateContextAttribsARB).
      const char* display_extensions = eglQueryString(display, EGL_EXTENSIONS);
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
          EGLContext core = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
          if (core == EGL_NO_CONTEXT) continue;
          facts.core_major = major;
          facts.core_minor = minor;
          eglDestroyContext(display, core);
          break;
        }
      }
      facts.vendor = GlText(GL_VENDOR);
      facts.renderer = GlText(GL_RENDERER);
      facts.version = GlText(GL_VERSION);
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, legacy);
  }
  eglDestroySurface(display, surface);
  if (!have_context) return std::nullopt;
  return facts;
}

}  // namespace env
