// Test fixture for /usr/share/hostap/common.uc. The ucode stand-in
// (testbed/bin/ucode) answers the full-MAC check from the wireless model's
// knobs; it only needs this file present with the export below.
export function phy_is_fullmac(phy) {
	return false;
}
