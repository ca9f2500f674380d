export default function LicensePanel() {
  return null;
}
