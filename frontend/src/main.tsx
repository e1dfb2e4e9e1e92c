import { render } from 'preact';
import { SetupWizard } from './components/SetupWizard';
import './styles.css';

render(<SetupWizard />, document.getElementById('root')!);
