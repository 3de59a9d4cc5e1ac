#!/usr/bin/env python3
"""Writes the skin's layouts (Qt .ui XML under the layout names the windows load) and its images
(SVG, each at the size a layout shows it; the build draws them as "img/x.png" at that size and
"img/x@2x.png" at twice it, and the kit takes the one for the screen's scale).

Run it after changing a size, a text or the palette, and check in what it writes:
    python3 resources/skin/make_skin.py
"""
import os
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))

# Palette: one blue for actions and links, greys for text, white cards.
BLUE = "#0080ff"
BLUE_DARK = "#006fe0"
BLUE_LIGHT = "#4da6ff"
GREY_TEXT = "#595959"
GREY_LINE = "#e6e8eb"
DISABLED = "#d9dde3"

# --------------------------------------------------------------------------------------------
# images

def svg(w, h, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">{body}</svg>\n')

def grad(id_, a, b, vertical=True):
    x2, y2 = ("0", "1") if vertical else ("1", "0")
    return (f'<defs><linearGradient id="{id_}" x1="0" y1="0" x2="{x2}" y2="{y2}">'
            f'<stop offset="0" stop-color="{a}"/><stop offset="1" stop-color="{b}"/>'
            f'</linearGradient></defs>')

def button(w, h, a, b, stroke=None):
    s = f' stroke="{stroke}" stroke-width="1"' if stroke else ""
    return svg(w, h, grad("g", a, b) + f'<rect x="0.5" y="0.5" width="{w-1}" height="{h-1}" '
               f'rx="{h/2-1}" fill="url(#g)"{s}/>')

def app_button(a, b, glyph):
    # The app-style install button: a download glyph left of the text, which the window's text
    # padding (25 px on the left) leaves room for, so that glyph and text sit centred together.
    return button(148, 42, a, b).replace("</svg>",
        f'<g transform="translate(30,13)" fill="none" stroke="{glyph}" stroke-width="2" '
        f'stroke-linecap="round" stroke-linejoin="round">'
        f'<path d="M8 1 V10 M4 6.5 L8 10.5 L12 6.5 M2 14.5 H14"/></g></svg>')

def shown(image, w, h):
    # The same picture shown at another size (stretched like the layout's control): the drawing
    # keeps its viewBox, the image takes the control's size.
    head, rest = image.split(' viewBox=', 1)
    return head.split(' width=', 1)[0] + f' width="{w}" height="{h}" viewBox=' + rest

def background(w, h, top):
    return svg(w, h, grad("g", top, "#ffffff") +
               f'<rect x="0" y="0" width="{w}" height="{h}" rx="4" fill="url(#g)" '
               f'stroke="#333333" stroke-opacity="0.25" stroke-width="2"/>')

def logo(w, h, letter_size):
    # A rounded tile with a stylised "Q" in the middle.
    s = min(w, h)
    x, y = (w - s) / 2, (h - s) / 2
    r = s * 0.22
    return svg(w, h, grad("g", BLUE_LIGHT, BLUE_DARK) +
               f'<rect x="{x}" y="{y}" width="{s}" height="{s}" rx="{r}" fill="url(#g)"/>'
               f'<circle cx="{w/2}" cy="{h/2}" r="{s*0.26}" fill="none" stroke="#ffffff" '
               f'stroke-width="{s*0.09}"/>'
               f'<line x1="{w/2+s*0.1}" y1="{h/2+s*0.1}" x2="{w/2+s*0.3}" y2="{h/2+s*0.3}" '
               f'stroke="#ffffff" stroke-width="{s*0.09}" stroke-linecap="round"/>')

def carousel(i):
    colours = [("#e8f3ff", "#b9dcff"), ("#eef9f1", "#bfe8cb"), ("#fff5e8", "#ffd9a8"),
               ("#f3eeff", "#d6c8ff")]
    a, b = colours[i]
    shapes = [
        '<rect x="60" y="50" width="120" height="110" rx="12" fill="#ffffff" opacity="0.8"/>'
        '<rect x="200" y="50" width="120" height="110" rx="12" fill="#ffffff" opacity="0.6"/>'
        '<rect x="340" y="50" width="90" height="110" rx="12" fill="#ffffff" opacity="0.4"/>',
        '<circle cx="242" cy="105" r="60" fill="#ffffff" opacity="0.7"/>'
        '<polygon points="225,75 225,135 275,105" fill="#2fb455"/>',
        '<rect x="90" y="60" width="300" height="90" rx="45" fill="#ffffff" opacity="0.7"/>'
        '<circle cx="150" cy="105" r="22" fill="#ff9d1a"/><circle cx="330" cy="105" r="22" '
        'fill="#ff9d1a"/>',
        '<rect x="150" y="40" width="185" height="130" rx="16" fill="#ffffff" opacity="0.75"/>'
        '<rect x="175" y="70" width="135" height="12" rx="6" fill="#8b6cff"/>'
        '<rect x="175" y="95" width="95" height="12" rx="6" fill="#b8a6ff"/>',
    ][i]
    return svg(485, 210, grad("g", a, b, vertical=False) +
               '<rect x="0" y="0" width="485" height="210" rx="8" fill="url(#g)"/>' + shapes)

def option(selected):
    if selected:
        return svg(16, 16, f'<rect x="0.5" y="0.5" width="15" height="15" rx="3" fill="{BLUE}"/>'
                   '<polyline points="4,8.5 7,11.5 12,5" fill="none" stroke="#ffffff" '
                   'stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>')
    return svg(16, 16, '<rect x="0.5" y="0.5" width="15" height="15" rx="3" fill="#ffffff" '
               'stroke="#bfc4cc" stroke-width="1"/>')

def close_icon(colour):
    return svg(16, 16, f'<path d="M3.5 3.5 L12.5 12.5 M12.5 3.5 L3.5 12.5" stroke="{colour}" '
               'stroke-width="1.6" stroke-linecap="round"/>')

def minimum_icon(colour):
    return svg(16, 16, f'<path d="M3 8 H13" stroke="{colour}" stroke-width="1.6" '
               'stroke-linecap="round"/>')

def chevron(up, colour):
    d = "M4 10 L8 6 L12 10" if up else "M4 6 L8 10 L12 6"
    return svg(16, 16, f'<path d="{d}" fill="none" stroke="{colour}" stroke-width="1.6" '
               'stroke-linecap="round" stroke-linejoin="round"/>')

def feedback_icon():
    return svg(17, 17, f'<path d="M2 3.5 a2 2 0 0 1 2 -2 h9 a2 2 0 0 1 2 2 v6 a2 2 0 0 1 -2 2 h-5 '
               f'l-3.5 3 v-3 h-0.5 a2 2 0 0 1 -2 -2 z" fill="{BLUE}"/>'
               '<circle cx="5.5" cy="6.5" r="1" fill="#fff"/><circle cx="8.5" cy="6.5" r="1" '
               'fill="#fff"/><circle cx="11.5" cy="6.5" r="1" fill="#fff"/>')

def title(w, h):
    return svg(w, h, f'<rect x="0" y="0.5" width="16" height="16" rx="4" fill="{BLUE}"/>'
               '<circle cx="8" cy="8.5" r="4" fill="none" stroke="#fff" stroke-width="1.6"/>'
               f'<text x="21" y="13.5" font-family="Noto Sans, sans-serif" font-size="13" '
               f'font-weight="700" fill="#262626">Quorva</text>')

def tag(w, h, text):
    return svg(w, h, f'<rect x="0" y="0" width="{w}" height="{h}" rx="{h/2}" fill="#ff7a45"/>'
               f'<text x="{w/2}" y="{h*0.72}" text-anchor="middle" font-family="Noto Sans, '
               f'sans-serif" font-size="{h*0.6}" fill="#fff">{text}</text>')

IMAGES = {
    "bkg_main": background(664, 480, "#eaf4ff"),
    "bkg_custom_install": background(664, 580, "#eaf4ff"),
    "bkg_message": background(464, 220, "#f2f8ff"),
    "bkg_feedback": shown(background(464, 220, "#f2f8ff"), 474, 220),
    "qrv_title": title(88, 17),
    "minimum_btn_normal": minimum_icon("#8c8c8c"),
    "minimum_btn_hover": minimum_icon("#262626"),
    "close_btn_normal": close_icon("#8c8c8c"),
    "close_btn_hover": close_icon("#ff3355"),
    "qrv": logo(120, 160, 60),
    "qrv_logo_tag_rerezu": tag(47, 21, "PC"),
    "app_logo": logo(104, 104, 50),
    "qrv_title_tag": shown(tag(47, 21, "PC"), 34, 16),
    "sdk_qrv": shown(logo(48, 48, 24), 104, 104),
    "carousel_enable_btn": svg(12, 12, f'<circle cx="6" cy="6" r="4" fill="{BLUE}"/>'),
    "carousel_disable_btn": svg(12, 12, f'<circle cx="6" cy="6" r="4" fill="{DISABLED}"/>'),
    "main_btn_normal": button(148, 42, BLUE_LIGHT, BLUE),
    "main_btn_hover": button(148, 42, BLUE, BLUE_DARK),
    "main_btn_disable": button(148, 42, "#eef0f3", "#e3e6ea"),
    "main_app_btn_normal": app_button(BLUE_LIGHT, BLUE, "#ffffff"),
    "main_app_btn_hover": app_button(BLUE, BLUE_DARK, "#ffffff"),
    "main_app_btn_disable": app_button("#eef0f3", "#e3e6ea", "#a9a9a9"),
    "normal_opt": option(False),
    "select_opt": option(True),
    "expand_down_btn_normal": chevron(False, BLUE),
    "expand_down_btn_hover": chevron(False, BLUE_DARK),
    "expand_up_btn_normal": chevron(True, BLUE),
    "expand_up_btn_hover": chevron(True, BLUE_DARK),
    "custom_install_edit": svg(614, 32, '<rect x="0.5" y="0.5" width="613" height="31" rx="4" '
                               f'fill="#ffffff" stroke="{GREY_LINE}"/>'),
    "browse_btn_normal": shown(svg(72, 28, f'<rect x="0.5" y="0.5" width="71" height="27" rx="4" '
                                   f'fill="#f0f7ff" stroke="{BLUE_LIGHT}"/>'), 48, 28),
    "browse_btn_hover": shown(svg(72, 28, f'<rect x="0.5" y="0.5" width="71" height="27" rx="4" '
                                  f'fill="#dcecff" stroke="{BLUE}"/>'), 48, 28),
    "feedback_icon": feedback_icon(),
    "process_normal": svg(614, 4, f'<rect width="614" height="4" rx="2" fill="{GREY_LINE}"/>'),
    "process_light": svg(614, 4, grad("g", BLUE_LIGHT, BLUE, vertical=False) +
                         '<rect width="614" height="4" rx="2" fill="url(#g)"/>'),
    "confirm_btn_normal": button(112, 40, BLUE_LIGHT, BLUE),
    "confirm_btn_hover": button(112, 40, BLUE, BLUE_DARK),
    "cancel_btn_normal": button(112, 40, "#ffffff", "#f5f6f8", stroke="#d0d4da"),
    "cancel_btn_hover": button(112, 40, "#f5f6f8", "#eceef1", stroke="#b8bec6"),
}
for i in range(4):
    IMAGES[f"carousel_{i}"] = carousel(i)
for bar in ("process_normal", "process_light"):
    IMAGES["sdk_" + bar] = shown(IMAGES[bar], 526, 6)
IMAGES.update({
    "bkg_sdk_main": background(606, 412, "#eaf4ff"),
    "sdk_cancel_btn_normal": button(136, 48, "#ffffff", "#f5f6f8", stroke="#d0d4da"),
    "sdk_cancel_btn_hover": button(136, 48, "#f5f6f8", "#eceef1", stroke="#b8bec6"),
    "sdk_confirm_btn_normal": button(136, 48, BLUE_LIGHT, BLUE),
    "sdk_confirm_btn_hover": button(136, 48, BLUE, BLUE_DARK),
    "sdk_confirm_btn_disable": button(136, 48, "#eef0f3", "#e3e6ea"),
})

# --------------------------------------------------------------------------------------------
# layouts: (class, name, x, y, w, h, properties, children)

def W(cls, name, x, y, w, h, props=None, children=()):
    return (cls, name, x, y, w, h, props or {}, list(children))

def prop_xml(key, value):
    if isinstance(value, bool):
        return f'<property name="{key}"><bool>{"true" if value else "false"}</bool></property>'
    if isinstance(value, int):
        return f'<property name="{key}"><number>{value}</number></property>'
    if key in ("textColor",):
        return f'<property name="{key}"><color alpha="{int(value[1:3],16)}"><red>{int(value[3:5],16)}</red><green>{int(value[5:7],16)}</green><blue>{int(value[7:9],16)}</blue></color></property>'
    std = "" if key in ("text", "enabled", "checked", "wordWrap", "alignment") else ' stdset="0"'
    if key == "alignment":
        return f'<property name="{key}"><set>{value}</set></property>'
    return f'<property name="{key}"{std}><string>{escape(value)}</string></property>'

def widget_xml(node, indent=1):
    cls, name, x, y, w, h, props, children = node
    pad = "  " * indent
    out = [f'{pad}<widget class="{cls}" name="{name}">',
           f'{pad}  <property name="geometry"><rect><x>{x}</x><y>{y}</y><width>{w}</width>'
           f'<height>{h}</height></rect></property>']
    for k, v in props.items():
        out.append(pad + "  " + prop_xml(k, v))
    for c in children:
        out.append(widget_xml(c, indent + 1))
    out.append(f"{pad}</widget>")
    return "\n".join(out)

CUSTOM = ("ImagePanel", "ImageLabel", "ImageButton", "ImageOption", "ImageProgress")
BASES = {"ImagePanel": "QWidget", "ImageLabel": "QLabel", "ImageButton": "QAbstractButton",
         "ImageOption": "QAbstractButton", "ImageProgress": "QWidget"}

def ui_file(root):
    custom = "".join(f"<customwidget><class>{c}</class><extends>{BASES[c]}</extends>"
                     f"</customwidget>" for c in CUSTOM)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n'
            f' <class>{root[1]}</class>\n' + widget_xml(root) +
            f'\n <customwidgets>{custom}</customwidgets>\n</ui>\n')

def images(normal, hover=None, pushed=None, disabled=None):
    p = {"normalImage": normal}
    if hover: p["hoverImage"] = hover
    p["pushedImage"] = pushed or hover or normal
    if disabled: p["disabledImage"] = disabled
    return p

HIDDEN = {"initiallyHidden": "true"}
CLOSE = images("img/close_btn_normal.png", "img/close_btn_hover.png")
LINK = {"textColor": "#ff0080ff", "textAlign": 0x81}  # left | vcenter

def opt(name, x, y, selected):
    return W("ImageOption", name, x, y, 16, 16,
             {"normalImage": "img/normal_opt.png", "selectedImage": "img/select_opt.png",
              "checked": selected})

def label(name, x, y, w, h, text, extra=None):
    p = {"text": text}
    p.update(extra or {})
    return W("QLabel", name, x, y, w, h, p)

install_ui = W("ImagePanel", "main_card", 0, 0, 664, 480,
    {"bkImage": "img/bkg_main.png", "cornerRadius": 4}, [
    W("ImageLabel", "title_image", 16, 16, 88, 17, {"bkImage": "img/qrv_title.png"}),
    W("ImageLabel", "title_tag_label", 108, 16, 34, 16, {"bkImage": "img/qrv_title_tag.png"}),
    W("ImageButton", "mini_btn", 598, 16, 16, 16,
      images("img/minimum_btn_normal.png", "img/minimum_btn_hover.png")),
    W("ImageButton", "close_btn", 632, 16, 16, 16, CLOSE),
    W("ImagePanel", "main_logo_card", 0, 116, 664, 160, {}, [
        W("ImageLabel", "main_logo_image", 272, 0, 120, 160, {"bkImage": "img/qrv.png"}),
        W("ImageLabel", "main_logo_tag_label", 392, 24, 47, 21,
          {"bkImage": "img/qrv_logo_tag_rerezu.png"}),
    ]),
    W("ImagePanel", "app_logo_card", 0, 84, 664, 190, HIDDEN, [
        W("ImageLabel", "app_logo_image", 280, 0, 104, 104, {"bkImage": "img/app_logo.png"}),
        label("app_install_name_label", 32, 116, 600, 28, "Quorva", {"alignment": "Qt::AlignCenter"}),
        label("app_install_tips_label", 32, 150, 600, 22, "安装Quorva，在电脑端使用Quorva",
              {"alignment": "Qt::AlignCenter"}),
    ]),
    W("ImagePanel", "carousel_card_0", 0, 64, 664, 210, HIDDEN, [
        W("ImageLabel", "carousel_label", 89, 0, 485, 210, {"bkImage": "img/carousel_0.png"}),
    ]),
    W("ImagePanel", "carousel_card_1", 0, 286, 664, 12, HIDDEN, [
        W("ImageButton", f"carousel_{i}_btn", 296 + i * 20, 0, 12, 12,
          {"normalImage": "img/carousel_enable_btn.png" if i == 0 else
           "img/carousel_disable_btn.png"}) for i in range(4)
    ]),
    W("ImagePanel", "install_start_card", 0, 308, 664, 172, {}, [
        W("ImageButton", "install_btn", 258, 18, 148, 42,
          dict(images("img/main_btn_disable.png", "img/main_btn_disable.png",
                      "img/main_btn_disable.png", "img/main_btn_disable.png"),
               text="立即安装", textColor="#ffa9a9a9", enabled=False)),
        opt("authorize_option", 232, 80, False),
        label("authorize_text", 254, 77, 72, 22, "阅读并同意"),
        W("ImageButton", "agreement_label", 326, 77, 60, 22, dict(LINK, text="用户协议")),
        label("and_text", 386, 77, 16, 22, "和"),
        W("ImageButton", "policy_label", 402, 77, 60, 22, dict(LINK, text="隐私条款")),
        W("ImageButton", "expand_label", 286, 112, 76, 22, dict(LINK, text="自定义安装")),
        W("ImageButton", "expand_btn", 364, 115, 16, 16,
          images("img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png")),
    ]),
    W("ImagePanel", "custom_install_card", 0, 470, 664, 110, HIDDEN, [
        label("install_path_text", 25, 0, 200, 20, "安装位置："),
        W("QLineEdit", "install_path_edit", 25, 26, 614, 32, {"enabled": False}),
        W("ImageButton", "browse_btn", 588, 28, 48, 28,
          dict(images("img/browse_btn_normal.png", "img/browse_btn_hover.png"), text="浏览",
               textColor="#ff0080ff")),
        opt("start_menu_option", 25, 74, True),
        label("start_menu_text", 47, 71, 130, 22, "添加到快捷启动栏"),
        opt("desktop_link_option", 205, 74, True),
        label("desktop_link_text", 227, 71, 160, 22, "添加到到桌面快捷方式"),
        opt("auto_start_option", 405, 74, True),
        label("auto_start_text", 427, 71, 100, 22, "开机自启动"),
    ]),
    W("ImagePanel", "installing_card", 0, 354, 664, 106, HIDDEN, [
        label("installing_precent_label", 25, 8, 400, 22, "0.00% 正在下载，请稍后..."),
        W("ImageButton", "feedback_icon", 476, 11, 17, 17, {"normalImage": "img/feedback_icon.png"}),
        W("ImageButton", "feedback_label", 494, 8, 145, 22, dict(LINK, text="加群反馈：{}")),
        W("ImageProgress", "installing_progress", 25, 42, 614, 4,
          {"bkImage": "img/process_normal.png", "foreImage": "img/process_light.png"}),
        label("installing_brand_hint", 25, 74, 614, 20,
              "Veltrix移动应用引擎｜Powered by Veltrix Bridge Runtime",
              {"alignment": "Qt::AlignCenter"}),
    ]),
    W("ImagePanel", "install_complete_card", 0, 308, 664, 172, HIDDEN, [
        W("ImageButton", "complete_btn", 258, 18, 148, 42,
          dict(images("img/main_btn_normal.png", "img/main_btn_hover.png"), text="安装完成",
               textColor="#ffffffff")),
    ]),
])

def box(name, width, background, children):
    return W("ImagePanel", name, 0, 0, width, 220,
             {"bkImage": f"img/{background}.png", "cornerRadius": 4}, children)

BOX_BUTTON_Y = 160
messagebox = box("message_card", 464, "bkg_message", [
    W("ImageButton", "close_btn", 432, 16, 16, 16, CLOSE),
    label("title_label", 32, 26, 400, 34, ""),
    label("content_label", 32, 68, 400, 85, "", {"wordWrap": True,
          "alignment": "Qt::AlignLeft|Qt::AlignTop"}),
    W("ImageButton", "feedback_icon", 32, 172, 17, 17, {"normalImage": "img/feedback_icon.png"}),
    W("ImageButton", "feedback_label", 52, 172, 145, 17, dict(LINK, text="加群反馈：{}")),
    W("ImageButton", "confirm_btn", 220, BOX_BUTTON_Y, 112, 40,
      dict(images("img/confirm_btn_normal.png", "img/confirm_btn_hover.png"),
           textColor="#ffffffff")),
    W("ImageButton", "cancel_btn", 340, BOX_BUTTON_Y, 112, 40,
      dict(images("img/cancel_btn_normal.png", "img/cancel_btn_hover.png"),
           textColor="#ff242424")),
])

feedback_box = box("feedback_card", 474, "bkg_feedback", [
    W("ImageButton", "close_btn", 442, 16, 16, 16, CLOSE),
    label("title_label", 32, 26, 400, 34, "问题反馈或建议"),
    label("content_label", 32, 68, 410, 85,
          "若您在使用过程中遇到问题，请加入官方ZX群：{}，工作人员将会为您解决问题。",
          {"wordWrap": True, "alignment": "Qt::AlignLeft|Qt::AlignTop"}),
    opt("diagnosis_option", 32, 172, True),
    W("ImageButton", "diagnosis_label", 54, 171, 285, 17,
      dict(text="复制诊断信息到剪切板，一键发送到群聊", textColor="#ff262626", textAlign=0x81)),
    W("ImageButton", "confirm_btn", 346, BOX_BUTTON_Y, 112, 40,
      dict(images("img/confirm_btn_normal.png", "img/confirm_btn_hover.png"), text="加群反馈",
           textColor="#ffffffff")),
])

sdk_ui = W("ImagePanel", "sdk_card", 0, 0, 606, 412,
    {"bkImage": "img/bkg_sdk_main.png", "cornerRadius": 4}, [
    W("ImageLabel", "title_image", 16, 16, 88, 17, {"bkImage": "img/qrv_title.png"}),
    W("ImageButton", "close_btn", 574, 16, 16, 16, CLOSE),
    label("title_label", 0, 56, 606, 40, "", {"alignment": "Qt::AlignCenter"}),
    label("content_label", 0, 100, 606, 28, "", {"alignment": "Qt::AlignCenter"}),
    W("ImageLabel", "app_label", 251, 146, 104, 104, {"bkImage": "img/sdk_qrv.png"}),
    label("app_name_label", 0, 258, 606, 26, "", {"alignment": "Qt::AlignCenter"}),
    W("ImagePanel", "sdk_start_card", 0, 300, 606, 80, {}, [
        W("ImageButton", "cancel_btn", 155, 0, 136, 48,
          dict(images("img/sdk_cancel_btn_normal.png", "img/sdk_cancel_btn_hover.png"),
               text="取消", textColor="#ff242424")),
        W("ImageButton", "confirm_btn", 315, 0, 136, 48,
          dict(images("img/sdk_confirm_btn_disable.png", "img/sdk_confirm_btn_disable.png",
                      "img/sdk_confirm_btn_disable.png", "img/sdk_confirm_btn_disable.png"),
               text="安装", textColor="#ffa9a9a9", enabled=False)),
        opt("authorize_option", 203, 60, False),
        label("authorize_text", 225, 57, 72, 22, "阅读并同意"),
        W("ImageButton", "agreement_label", 297, 57, 60, 22, dict(LINK, text="用户协议")),
        label("and_text", 357, 57, 16, 22, "和"),
        W("ImageButton", "policy_label", 373, 57, 60, 22, dict(LINK, text="隐私条款")),
    ]),
    W("ImagePanel", "sdk_installing_card", 0, 306, 606, 76, HIDDEN, [
        label("installing_precent_label", 40, 10, 526, 22, "0.00% 正在安装，请稍后..."),
        W("ImageProgress", "installing_progress", 40, 44, 526, 6,
          {"bkImage": "img/sdk_process_normal.png", "foreImage": "img/sdk_process_light.png"}),
    ]),
])

LAYOUTS = {
    "pelori_install_sdk_ui.xml": sdk_ui,
    "pelori_install_ui.xml": install_ui,
    "pelori_install_messagebox.xml": messagebox,
    "pelori_install_feedback_box.xml": feedback_box,
}

def main():
    os.makedirs(os.path.join(HERE, "img"), exist_ok=True)
    for name, text in IMAGES.items():
        with open(os.path.join(HERE, "img", name + ".svg"), "w", encoding="utf-8") as f:
            f.write(text)
    for name, root in LAYOUTS.items():
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            f.write(ui_file(root))

if __name__ == "__main__":
    main()
