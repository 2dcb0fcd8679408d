// Test fixture for /usr/share/hostap/hostapd.uc, the script of a hostapd that
// reloads single BSSs. ovelix only looks for the name of the reload function;
// nothing runs this file.
function iface_reload_config(phydev, config, prev_config) {
	return 0;
}
