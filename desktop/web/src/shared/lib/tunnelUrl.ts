// Tunnel URLs as the service's tunnel client reads them:
//   j6wss://[<token, URI-component encoded>@]<domain>[?addrs=<host:port>,...][&anonymity=1]
// The service takes the first "addrs" value, splits it on commas, drops empty items and adds :443 to an
// address without port; a user name is sent as Basic credentials in place of the stored token.

export interface TunnelAuth {
  token: string;
}

export interface ParsedTunnelUrl {
  domain: string;
  addrs: string[];
  anonymity: boolean;
  auth?: TunnelAuth;
}

/** A tunnel node as the service stores it. */
export interface SimpleTunnel {
  id: string;
  name: string;
  url: string;
}

/** A node of the cloud's list (GET /api/tunnels?protocol=j6wss); only the fields read here. */
export interface CloudTunnel {
  id: number | string;
  name: string;
  domain: string;
  port: number;
  node: { ipv4: string; country?: string; load?: number };
}

const EMPTY: ParsedTunnelUrl = { domain: '', addrs: [], anonymity: false };

export function parseTunnelUrl(url: string): ParsedTunnelUrl {
  try {
    const parsed = new URL(url.replace(/^j6wss?:\/\//, 'https://'));
    const addrs = (parsed.searchParams.get('addrs') ?? '').split(',').filter((a) => a !== '');
    const result: ParsedTunnelUrl = {
      domain: parsed.hostname,
      addrs,
      anonymity: parsed.searchParams.get('anonymity') === '1',
    };
    if (parsed.username) result.auth = { token: decodeURIComponent(parsed.username) };
    return result;
  } catch {
    return { ...EMPTY, addrs: [] };
  }
}

export function buildTunnelUrl(domain: string, addrs: string[] = [], anonymity = false, auth?: TunnelAuth): string {
  const host = auth?.token ? `${encodeURIComponent(auth.token)}@${domain}` : domain;
  const query: string[] = [];
  if (addrs.length > 0) query.push('addrs=' + addrs.join(','));
  if (anonymity) query.push('anonymity=1');
  return 'j6wss://' + host + (query.length ? '?' + query.join('&') : '');
}

export function nodeAddress(tunnel: CloudTunnel): string {
  return `${tunnel.node.ipv4}:${tunnel.port}`;
}

/** A cloud node as the service stores it: its own address and no user part (cloud nodes use the stored token). */
export function toSimpleTunnel({ tunnel, anonymity = false }: { tunnel: CloudTunnel; anonymity?: boolean }): SimpleTunnel {
  return {
    id: String(tunnel.id),
    name: tunnel.name || tunnel.domain,
    url: buildTunnelUrl(tunnel.domain, [nodeAddress(tunnel)], anonymity),
  };
}

export function activeTunnelDomain(tunnel: SimpleTunnel | null | undefined): string {
  return tunnel?.url ? parseTunnelUrl(tunnel.url).domain : '';
}

export function activeTunnelAnonymity(tunnel: SimpleTunnel | null | undefined): boolean {
  return tunnel?.url ? parseTunnelUrl(tunnel.url).anonymity : false;
}

/** The domain a cloud row is known by: its TLS server name in lower case. */
export function cloudNodeDomain(node: CloudTunnel): string {
  return (node.domain ?? '').toLowerCase();
}

/** The domain a self-hosted row is known by: its URL's server name. */
export function selfHostedDomain(tunnel: SimpleTunnel): string {
  return parseTunnelUrl(tunnel.url ?? '').domain;
}

/** Whether a list row is shown as the chosen node: the stored tunnel's domain is the row's domain. */
export function isChosenDomain(rowDomain: string, activeDomain: string): boolean {
  return !!activeDomain && rowDomain === activeDomain;
}

/**
 * The node of the lists that the stored tunnel names: among the rows shown as chosen, the one with the stored
 * id (several rows may share a domain), else the first. The URL's other parts (its anonymity flag, its
 * addresses, a token) do not change which node it is.
 */
export function chosenNode<T extends { id: string | number }>(
  rows: readonly T[],
  domainOf: (row: T) => string,
  active: SimpleTunnel | null | undefined,
): T | undefined {
  const domain = activeTunnelDomain(active);
  const marked = rows.filter((row) => isChosenDomain(domainOf(row), domain));
  return marked.find((row) => String(row.id) === String(active?.id)) ?? marked[0];
}
