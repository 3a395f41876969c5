// The connection screen with its node lists; loaded with the home tab.
import Dashboard from '../../features/dashboard/Dashboard';
import { CloudNodeList } from '../../features/tunnels/CloudNodeList';
import { SelfHostedNodeList } from '../../features/tunnels/SelfHostedNodeList';

export default function DashboardScreen() {
  return <Dashboard CloudNodeList={CloudNodeList} SelfHostedNodeList={SelfHostedNodeList} />;
}
