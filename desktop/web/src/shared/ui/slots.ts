// Pieces a screen shows but another feature draws. The screen names the props it hands over; the app picks
// the component and passes it in, so features never import each other.
import type { ComponentType } from 'react';
import type { CloudTunnel, SimpleTunnel } from '../lib/tunnelUrl';

export interface CloudNodeListProps {
  selectedDomain: string;
  onSelect: (tunnel: CloudTunnel) => void;
  disabled: boolean;
  /** called with each list that arrives, so the connection screen knows which node a stored tunnel names */
  onNodesLoaded?: (nodes: CloudTunnel[]) => void;
}

export interface SelfHostedNodeListProps {
  selectedDomain: string;
  onSelect: (tunnel: SimpleTunnel) => void;
  disabled: boolean;
  onTunnelsLoaded?: (tunnels: SimpleTunnel[]) => void;
}

/** The node lists of the connection screen. */
export interface NodeListSlots {
  CloudNodeList: ComponentType<CloudNodeListProps>;
  SelfHostedNodeList: ComponentType<SelfHostedNodeListProps>;
}

export interface InlineLoginProps {
  onLoginSuccess?: () => void;
}

/** The log-in form a screen shows to a guest in place. */
export interface InlineLoginSlot {
  InlineLogin: ComponentType<InlineLoginProps>;
}
