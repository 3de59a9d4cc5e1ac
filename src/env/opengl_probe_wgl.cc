// The OpenGL probe of the Windows build: a hidden window of its own class, a pixel format for
// OpenGL on its device context, a legacy context for the strings, and wglCreateContextAttribsARB
// (when the driver offers it) for the highest core profile.

#include <windows.h>
// After windows.h, whose calling-convention macros it uses.
#include <GL/gl.h>

#include <mutex>

#include "env/opengl_probe.h"

namespace env {
namespace {

// From WGL_ARB_create_context and WGL_ARB_create_context_profile.
constexpr int kWglContextMajorVersion = 0x2091;
constexpr int kWglContextMinorVersion = 0x2092;
constexpr int kWglContextProfileMask = 0x9126;
constexpr int kWglContextCoreProfileBit = 0x0001;
using CreateContextAttribs = HGLRC(WINAPI*)(HDC, HGLRC, const int*);

std::string GlText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}

// One probe at a time: the window class is registered once and the current context is per
// thread, but drivers are not all safe against concurrent context creation.
std::mutex& ProbeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<OpenGlFacts> ProbeOpenGl() {
  std::lock_guard<std::mutex> lock(ProbeMutex());
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  static const wchar_t kClassName[] = L"PelorinOpenGlProbe";
  static const bool registered = [&] {
    WNDCLASSW window_class{};
    window_class.style = CS_OWNDC;
    window_class.lpfnWndProc = &WindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    return RegisterClassW(&window_class) != 0;
  }();
  if (!registered) return std::nullopt;
  HWND window = CreateWindowExW(0, kClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) return std::nullopt;
  std::optional<OpenGlFacts> result;
  HDC dc = GetDC(window);
  PIXELFORMATDESCRIPTOR format{};
  format.nSize = sizeof format;
  format.nVersion = 1;
  format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  format.iPixelType = PFD_TYPE_RGBA;
  format.cColorBits = 24;
  format.cDepthBits = 24;
  const int chosen = dc ? ChoosePixelFormat(dc, &format) : 0;
  if (chosen != 0 && SetPixelFormat(dc, chosen, &format)) {
    if (HGLRC legacy = wglCreateContext(dc)) {
      if (wglMakeCurrent(dc, legacy)) {
        OpenGlFacts facts;
        auto create = reinterpret_cast<CreateContextAttribs>(
            reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
        if (create != nullptr) {
          static constexpr int kVersions[][2] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2},
                                                 {4, 1}, {4, 0}, {3, 3}, {3, 2}};
          for (const auto& [major, minor] : kVersions) {
            const int attributes[] = {kWglContextMajorVersion,  major,
                                      kWglContextMinorVersion,  minor,
                                      kWglContextProfileMask,   kWglContextCoreProfileBit,
                                      0};
            HGLRC core = create(dc, nullptr, attributes);
            if (core == nullptr) continue;
            facts.core_major = major;
            facts.core_minor = minor;
            wglDeleteContext(core);
            break;
          }
        }
        facts.vendor = GlText(GL_VENDOR);
        facts.renderer = GlText(GL_RENDERER);
        facts.version = GlText(GL_VERSION);
        wglMakeCurrent(nullptr, nullptr);
        result = std::move(facts);
      }
      wglDeleteContext(legacy);
    }
  }
  if (dc) ReleaseDC(window, dc);
  DestroyWindow(window);
  return result;
}

}  // namespace env
