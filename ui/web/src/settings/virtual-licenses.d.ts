declare module "virtual:licenses" {
  const inventory: unknown;
  export default inventory;
}
