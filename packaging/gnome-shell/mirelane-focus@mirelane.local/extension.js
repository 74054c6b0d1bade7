// Tells the Mirelane daemon, on the user's session bus, which window has the
// focus: the shell's id of its application and the window's process. Under
// Wayland no other program may know it. The daemon believes this name only
// while gnome-shell itself owns it.
/* exported init */
const { Gio, Shell } = imports.gi;

const BUS_NAME = 'local.mirelane.ShellFocus';
const OBJECT_PATH = '/local/mirelane/ShellFocus';
const INTERFACE = `
<node>
  <interface name="local.mirelane.ShellFocus">
    <method name="FocusedWindow">
      <arg type="s" direction="out" name="appId"/>
      <arg type="u" direction="out" name="pid"/>
    </method>
  </interface>
</node>`;

class ShellFocus {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._object.export(Gio.DBus.session, OBJECT_PATH);
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        if (this._name) {
            Gio.bus_unown_name(this._name);
            this._name = 0;
        }
        if (this._object) {
            this._object.unexport();
            this._object = null;
        }
    }

    // The focused window's application id ("" for none known) and process
    // (0 when the shell cannot tell); "" and 0 with no window focused.
    FocusedWindow() {
        const window = global.display.get_focus_window();
        if (!window)
            return ['', 0];
        const app = Shell.WindowTracker.get_default().get_window_app(window);
        const appId = app && app.get_id() ? app.get_id() : (window.get_wm_class() || '');
        const pid = window.get_pid();
        return [appId, pid > 0 ? pid : 0];
    }
}

function init() {
    return new ShellFocus();
}
