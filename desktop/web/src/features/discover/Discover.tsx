import { ScreenTitle } from '../pages/ScreenTitle';

export default function Discover() {
  return <ScreenTitle titleKey="nav:navigation.discover" />;
}
